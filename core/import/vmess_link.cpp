/*
 * Converts a base64 JSON vmess link into a node. The JSON members are renamed to the query
 * parameters that VLESS and Trojan links use, so the same stream-settings writer serves all three.
 * Once the JSON is read, refusals carry its own "ps" name instead of one derived from the link.
 */
#include "core/import/vmess_link.hpp"

#include <cstdint>
#include <utility>

#include "core/base/codec.hpp"
#include "core/base/json/access.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "core/import/link_parts.hpp"
#include "core/import/link_query.hpp"
#include "core/import/outbound_text.hpp"
#include "core/import/stream_settings.hpp"

namespace links {

// Lets callers treat 443 and "443" alike, as both come back as the text 443. A missing member and
// one of another type both give empty text, so callers test only for emptiness.
std::string json_field_text(const json::Value& value, std::string_view key) {
  const json::Value* v = json::member(value, key);
  if (v == nullptr) return {};
  if (const std::string* s = json::string_value(v)) return std::string(text::trim(*s));
  if (v->is_number()) return json::write_compact(*v);
  return {};
}

LinkResult parse_vmess(std::string_view link) {
  link = text::trim(link);
  const std::size_t sep = link.find("://");
  std::string_view body = sep == std::string_view::npos ? link : link.substr(sep + 3);
  // Drops a "#name" tail before decoding; with no '#', find gives npos and the whole body stays.
  body = body.substr(0, body.find('#'));
  const auto bytes = codec::decode_base64_lenient(body);
  if (!bytes)
    return refuse(link_display_name(link), RefusalCode::invalid_json,
                  "vmess: поддерживается только формат v2rayN (base64 JSON)");
  const auto parsed = json::parse_value(without_bom(*bytes));
  if (!parsed) return refuse(link_display_name(link), RefusalCode::invalid_json, "vmess: некорректный JSON");
  const json::Value& doc = *parsed;

  std::string ps = json_field_text(doc, "ps");
  std::string address = json_field_text(doc, "add");
  const std::string id = json_field_text(doc, "id");
  const auto port = codec::parse_unsigned(json_field_text(doc, "port"), 65535);
  if (!port) return refuse(std::move(ps), RefusalCode::invalid_link, "vmess: некорректный порт");
  if (address.empty() || id.empty()) return refuse(std::move(ps), RefusalCode::incomplete, "vmess: нет адреса или id");

  QueryMap query;
  // Pairs of JSON member and query parameter. The two vocabularies cross at "type": in the JSON it
  // is the header type, while the transport is "net". Empty members are not added, so the writer
  // sees them as absent.
  const std::pair<const char*, const char*> kCopied[] = {
      {"net", "type"},     {"type", "headerType"}, {"host", "host"}, {"path", "path"},
      {"tls", "security"}, {"sni", "sni"},         {"alpn", "alpn"}, {"fp", "fp"}};
  for (const auto& [member, key] : kCopied)
    if (std::string v = json_field_text(doc, member); !v.empty()) query.add(key, std::move(v));
  // For gRPC the JSON reuses two members: "path" holds the service name and "type" the mode, so
  // {"net":"grpc","path":"x","type":"multi"} adds serviceName=x and mode=multi.
  if (query_value(query, "type") == "grpc") {
    if (auto path = query_value(query, "path")) query.add("serviceName", std::string(*path));
    if (query_value(query, "headerType") == "multi") query.add("mode", "multi");
  }

  // Unlike the port, an unreadable "aid" does not refuse the link; it counts as 0.
  const std::uint32_t alter_id = codec::parse_unsigned(json_field_text(doc, "aid"), 0xFFFFFFFFu).value_or(0);
  std::string security = json_field_text(doc, "scy");
  if (security.empty()) security = "auto";
  TextOut out = outbound_head("vmess", 2 * link.size() + 256);
  open(out, "vnext", '[');
  open_element(out);
  str(out, "address", address);
  num(out, "port", *port);
  open(out, "users", '[');
  open_element(out);
  num(out, "alterId", alter_id);
  str(out, "id", id);
  str(out, "security", security);
  out += "}]}]";
  settings_done(out);
  auto stream = write_stream_settings_to(out, query, "none", address);
  if (!stream) return refuse(std::move(ps), std::move(stream.error()));
  out += '}';
  // The address is moved only here, after the outbound text and the stream settings have read it.
  return build_node(ps, "vmess", std::move(address), static_cast<std::uint16_t>(*port), id,
                    json::Compact::from_text(std::move(out).take()), std::move(*stream));
}

}  // namespace links
