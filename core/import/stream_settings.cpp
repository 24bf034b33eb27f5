/*
 * Turns a link's query parameters into the stream settings object and a summary of its network,
 * security and server name. Transport aliases are first reduced to one name, and the checks that
 * can refuse the link run before the first byte is written, so a refusal leaves the output as it
 * was. Two local writers, one for the transport's member and one for the security members, are
 * then called in an order that keeps the keys sorted. They share the query, the host and the path,
 * and the security writer also completes the summary.
 */
#include "core/import/stream_settings.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "core/import/link_parts.hpp"
#include "core/import/outbound_text.hpp"

namespace links {
namespace {

// Far deeper than any real xhttp option; the tree's copies recurse once per level.
constexpr int kMaxExtraDepth = 64;

// True when some value lies inside more than `limit` containers (an empty container at the
// limit is within it). The parser already bounds the nesting, so the recursion is short.
bool nested_deeper_than(const json::Value& v, int limit, int depth = 0) {
  // Ends the descent one level past the limit. With a limit of 1, {"a":[]} passes because the
  // empty array sits at depth 1, while {"a":[1]} fails because the number sits at depth 2.
  if (depth > limit) return true;
  if (!v.is_structured()) return false;
  for (const json::Value& child : v)
    if (nested_deeper_than(child, limit, depth + 1)) return true;
  return false;
}

// text::ascii_lower, as a view of the text itself when it has no upper-case letter.
std::string_view lowered(std::string_view text, std::string& storage) {
  // The result points into either text or storage, so both must outlive it; callers keep the
  // storage string beside the view.
  if (std::ranges::none_of(text, [](char c) { return c >= 'A' && c <= 'Z'; })) return text;
  storage = text::ascii_lower(text);
  return storage;
}

}  // namespace

// The pieces are copied, so the result does not depend on text_in afterwards: " a, ,b" split at a
// comma gives "a" and "b".
std::vector<std::string> split_list(std::string_view text_in, char separator) {
  std::vector<std::string> out;
  for_each_list_piece(text_in, separator, [&out](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

// Writes members only, into an object the caller has opened and will close. Keys sorting before
// "pinnedPeerCertSha256", such as "alpn" and "fingerprint", must already be written. "serverName"
// is written even when empty.
void tls_tail(TextOut& out, const QueryMap& query, std::string_view server_name) {
  // Three spellings of the same parameter; a later one is consulted only when the earlier ones are
  // absent.
  std::optional<std::string_view> pin = query_value(query, "pcs");
  if (!pin) pin = query_value(query, "pinSHA256");
  if (!pin) pin = query_value(query, "pinnedPeerCertSha256");
  if (pin) {
    // Brings a colon-separated fingerprint to bare lower-case digits: "AB:0F" becomes "ab0f".
    std::string digits;
    for (char c : *pin)
      if (c != ':') digits += c;
    str(out, "pinnedPeerCertSha256", text::ascii_lower(digits));
  }
  str(out, "serverName", server_name);
  if (auto vcn = query_value(query, "vcn")) str(out, "verifyPeerCertByName", *vcn);
}

std::expected<StreamSummary, Refusal> write_stream_settings(std::string& out, const QueryMap& query,
                                                            std::string_view default_security,
                                                            std::string_view fallback_server_name) {
  // Borrows the caller's string, with the cursor at its end, so the object is appended to what is
  // there. The string is handed back on a refusal too; returning early would lose its contents.
  TextOut text(std::move(out));
  auto summary = write_stream_settings_to(text, query, default_security, fallback_server_name);
  out = std::move(text).take();
  return summary;
}

std::expected<StreamSummary, Refusal> write_stream_settings_to(TextOut& out, const QueryMap& query,
                                                               std::string_view default_security,
                                                               std::string_view fallback_server_name) {
  std::string type_text;
  const std::string_view type = lowered(query_value(query, "type").value_or("tcp"), type_text);
  std::string_view network;
  if (ascii::same(type, "tcp") || ascii::same(type, "raw"))
    network = "raw";
  else if (ascii::same(type, "ws") || ascii::same(type, "websocket"))
    network = "ws";
  else if (ascii::same(type, "grpc") || ascii::same(type, "gun"))
    network = "grpc";
  else if (ascii::same(type, "httpupgrade"))
    network = "httpupgrade";
  else if (ascii::same(type, "xhttp") || ascii::same(type, "splithttp"))
    network = "xhttp";
  else if (ascii::same(type, "kcp") || ascii::same(type, "mkcp"))
    network = "kcp";
  else if (ascii::same(type, "http") || ascii::same(type, "h2"))
    return refused(RefusalCode::unsupported_option, "транспорт h2 удалён из Xray");
  else if (ascii::same(type, "quic"))
    return refused(RefusalCode::unsupported_option, "транспорт quic удалён из Xray");
  else
    return refused(RefusalCode::unsupported_option, fmt::format("неизвестный транспорт {}", type));

  // Whatever refuses the link is settled before anything is written: the transport's, then the
  // security's.
  std::optional<json::Value> extra;
  // Read for xhttp only, so a malformed "extra" on another transport does not refuse the link. The
  // parsed tree is kept for write_transport.
  if (ascii::same(network, "xhttp"))
    if (auto extra_text = query_value(query, "extra")) {
      // The value is read back as a tree, whose copies recurse: refuse hostile nesting.
      auto parsed = json::parse_value(without_bom(*extra_text));
      if (!parsed || !parsed->is_object() || nested_deeper_than(*parsed, kMaxExtraDepth))
        return refused(RefusalCode::invalid_link, "xhttp: некорректный параметр extra");
      extra = std::move(*parsed);
    }
  std::string security_text;
  std::string_view security = lowered(query_value(query, "security").value_or(default_security), security_text);
  // Covers an empty text from the link as well as an empty default from the caller.
  if (security.empty()) security = "none";
  if (ascii::same(security, "reality") && !query_value(query, "pbk"))
    return refused(RefusalCode::incomplete, "reality: нет публичного ключа (pbk)");
  if (!ascii::same(security, "tls") && !ascii::same(security, "none") && !ascii::same(security, "reality"))
    return refused(RefusalCode::unsupported_option, fmt::format("неизвестный тип защиты {}", security));

  const std::string_view host = query_value(query, "host").value_or("");
  // Left optional because its absence means different things below: "/" for raw, ws, httpupgrade
  // and xhttp, but an empty service name for grpc.
  const std::optional<std::string_view> path = query_value(query, "path");
  auto param = [&query](std::string_view key) { return query_value(query, key).value_or(""); };

  // The transport's own settings member, if any.
  const auto write_transport = [&] {
    if (ascii::same(network, "raw")) {
      // Plain raw transport has no settings member at all; only the HTTP header disguise needs
      // one.
      if (query_value(query, "headerType") != "http") return;
      open(out, "rawSettings", '{');
      open(out, "header", '{');
      open(out, "request", '{');
      if (!host.empty()) {
        open(out, "headers", '{');
        // The host parameter may list several names: "a.example, b.example" becomes an array of
        // two strings.
        string_list(out, "Host", host, ',');
        out += '}';
      }
      if (path) {
        string_list(out, "path", *path, ',');
      } else {
        open(out, "path", '[');
        out += "\"/\"]";
      }
      out += '}';
      word(out, "type", "http");
      // Closes "header" and "rawSettings"; the brace before "type" closed "request".
      out += "}}";
    } else if (ascii::same(network, "ws") || ascii::same(network, "httpupgrade")) {
      open(out, ascii::same(network, "ws") ? "wsSettings" : "httpupgradeSettings", '{');
      str(out, "host", host);
      str(out, "path", path.value_or("/"));
      out += '}';
    } else if (ascii::same(network, "grpc")) {
      open(out, "grpcSettings", '{');
      if (auto authority = query_value(query, "authority")) str(out, "authority", *authority);
      key(out, "multiMode");
      // Appended bare, because the member helpers would write it as a quoted string.
      out += query_value(query, "mode") == "multi" ? "true" : "false";
      str(out, "serviceName", query_value(query, "serviceName").value_or(path.value_or("")));
      out += '}';
    } else if (ascii::same(network, "xhttp")) {
      open(out, "xhttpSettings", '{');
      if (extra) {
        key(out, "extra");
        // Already JSON text, so it goes in without quoting or escaping.
        out += json::write_compact(*extra);
      }
      str(out, "host", host);
      str(out, "mode", query_value(query, "mode").value_or("auto"));
      str(out, "path", path.value_or("/"));
      out += '}';
    } else if (ascii::same(network, "kcp")) {
      open(out, "kcpSettings", '{');
      open(out, "header", '{');
      str(out, "type", query_value(query, "headerType").value_or("none"));
      out += '}';
      if (auto seed = query_value(query, "seed")) str(out, "seed", *seed);
      out += '}';
    }
  };

  // Built before the security writer runs, which fills in server_name through its reference
  // capture; with "none" the name stays empty.
  StreamSummary summary{.network = std::string(network), .security = std::string(security), .server_name = {}};
  // "realitySettings", "security" and "tlsSettings", those present.
  const auto write_security = [&] {
    if (ascii::same(security, "tls")) {
      const std::optional<std::string_view> sni = query_value(query, "sni");
      // A present sni hides peer even when it is empty. An empty name then falls back to host, and
      // after that to the caller's name: with no sni or peer, host=a.example gives "a.example".
      std::string_view server_name = sni ? *sni : query_value(query, "peer").value_or("");
      if (server_name.empty()) server_name = host.empty() ? fallback_server_name : host;
      word(out, "security", security);
      open(out, "tlsSettings", '{');
      if (auto alpn = query_value(query, "alpn")) string_list(out, "alpn", *alpn, ',');
      if (auto fp = query_value(query, "fp")) str(out, "fingerprint", *fp);
      tls_tail(out, query, server_name);
      out += '}';
      summary.server_name = server_name;
    } else if (ascii::same(security, "reality")) {
      open(out, "realitySettings", '{');
      // Reality always gets a fingerprint, "chrome" by default, while the tls branch leaves the
      // member out when the link has none.
      str(out, "fingerprint", query_value(query, "fp").value_or("chrome"));
      if (auto pqv = query_value(query, "pqv")) str(out, "mldsa65Verify", *pqv);
      str(out, "publicKey", param("pbk"));
      // Taken from sni alone, without the fallbacks of the tls branch; a missing sni is written as
      // an empty name.
      const std::string_view server_name = param("sni");
      str(out, "serverName", server_name);
      str(out, "shortId", param("sid"));
      str(out, "spiderX", param("spx"));
      out += '}';
      // Comes after the settings here but before them for tls, because "realitySettings" sorts
      // before "security" and "tlsSettings" after it.
      word(out, "security", security);
      summary.server_name = server_name;
    } else {
      word(out, "security", "none");
    }
  };

  // Members in byte order: grpc, httpupgrade and kcp settings sort before "network", raw
  // settings between it and the security members, ws and xhttp settings after them.
  const bool transport_first =
      ascii::same(network, "grpc") || ascii::same(network, "httpupgrade") || ascii::same(network, "kcp");
  const bool transport_last = ascii::same(network, "ws") || ascii::same(network, "xhttp");
  // For ws with tls the keys come out as network, security, tlsSettings, wsSettings; for raw with
  // reality as network, rawSettings, realitySettings, security. A new transport needs its place
  // chosen by the same comparison.
  out += '{';
  if (transport_first) write_transport();
  word(out, "network", network);
  if (!transport_first && !transport_last) write_transport();
  write_security();
  if (transport_last) write_transport();
  out += '}';
  return summary;
}

}  // namespace links
