/*
 * Finds the outbounds whose TLS settings allow insecure connections, names each endpoint by a pin
 * key, and writes known certificate digests back into those settings. collect_pin_targets walks a
 * node and produces the keys; inject_pinned_cert later rebuilds the same key to look a digest up,
 * so both sides depend on cert_pin_key giving equal results for equal input. The digests come from
 * cert_sha256, over the whole certificate, or spki_sha256, which walks the DER structure with
 * read_der_element to reach the public key.
 */
#include "core/engines/common/certpin.hpp"

#include <openssl/sha.h>

#include "core/base/codec.hpp"
#include "core/base/json/access.hpp"
#include "core/base/text.hpp"
#include "core/model/outbound.hpp"

namespace certpin {
namespace {

std::string hex_sha256(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  return codec::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

// The address and port are both required: a missing or non-string address, an empty one or an
// unusable port gives no endpoint, and the outbound then adds no pin targets at all, its download
// servers included.
std::optional<std::pair<std::string, std::uint16_t>> outbound_server_endpoint(const json::Value& outbound) {
  const json::Value* server = json::outbound_server_entry(outbound);
  if (server == nullptr) return std::nullopt;
  const json::Value* address = json::member(*server, "address");
  if (address == nullptr || !address->is_string() || address->get_ref<const std::string&>().empty())
    return std::nullopt;
  const auto port = outbound::json_port(json::member(*server, "port"));
  if (!port) return std::nullopt;
  return std::pair{address->get<std::string>(), *port};
}

bool is_insecure_tls(const json::Value& stream) {
  const json::Value* security = json::member(stream, "security");
  if (security == nullptr || !security->is_string() ||
      !text::iequals_ascii(security->get_ref<const std::string&>(), "tls"))
    return false;
  // A missing tlsSettings or allowInsecure counts as false, so only an explicit setting makes a
  // stream eligible for pinning.
  return json::bool_member(json::member_or_null(stream, "tlsSettings"), "allowInsecure").value_or(false);
}

// With address "h", port 443 and serverName "n" the key is "n@h:443"; without a serverName it is
// "h@h:443". The name is part of the key because one server may present different certificates for
// different names.
PinTarget cert_pin_key(const json::Value& stream, std::string_view address, std::uint16_t port) {
  std::string server_name(address);
  if (const json::Value* tls = json::member(stream, "tlsSettings"))
    if (const json::Value* name = json::member(*tls, "serverName");
        name != nullptr && name->is_string() && !name->get_ref<const std::string&>().empty())
      server_name = name->get<std::string>();
  PinTarget target;
  target.key = server_name + "@" + std::string(address) + ":" + std::to_string(port);
  target.address = std::string(address);
  // The move has to follow the building of the key, which still reads server_name.
  target.serverName = std::move(server_name);
  target.port = port;
  return target;
}

void add_outbound_pin_targets(const json::Value& outbound, std::vector<PinTarget>& targets) {
  const auto endpoint = outbound_server_endpoint(outbound);
  if (!endpoint) return;
  const auto& [address, port] = *endpoint;
  // The check runs over the whole list passed in, so targets added by earlier outbounds of the
  // same node also suppress duplicates. The first occurrence keeps its place.
  auto add = [&targets](PinTarget target) {
    for (const auto& known : targets)
      if (known.key == target.key) return;
    targets.push_back(std::move(target));
  };
  const json::Value& stream = json::member_or_null(outbound, "streamSettings");
  if (is_insecure_tls(stream)) add(cert_pin_key(stream, address, port));
  const json::Value* xhttp = json::member(stream, "xhttpSettings");
  for (const json::Value* download :
       {json::member(xhttp, "downloadSettings"), json::member(json::member(xhttp, "extra"), "downloadSettings")}) {
    // Each download stream is judged by its own security settings, so it can be a target even when
    // the main stream is not.
    if (download == nullptr || !is_insecure_tls(*download)) continue;
    // A download server inherits the main address and port, and each is replaced separately: one
    // that gives only a port keeps the main address.
    std::string download_address = address;
    if (const json::Value* a = json::member(*download, "address");
        a != nullptr && a->is_string() && !a->get_ref<const std::string&>().empty())
      download_address = a->get<std::string>();
    std::uint16_t download_port = port;
    if (const auto p = json::non_negative_integer_member(*download, "port"); p && *p < 65536)
      download_port = static_cast<std::uint16_t>(*p);
    add(cert_pin_key(*download, download_address, download_port));
  }
}

std::vector<PinTarget> collect_pin_targets(const Node& node) {
  std::vector<PinTarget> targets;
  add_outbound_pin_targets(node.outbound.tree(), targets);
  for (const auto& extra : node.extraOutbounds) add_outbound_pin_targets(extra, targets);
  if (node.balancer)
    for (const auto& member : node.balancer->outbounds) add_outbound_pin_targets(member, targets);
  if (node.panel)
    for (const auto& member : node.panel->outbounds) add_outbound_pin_targets(member, targets);
  return targets;
}

// The address and port must be the ones the target was collected with, fallbacks included, or the
// key differs and no pin is found. A stream without a matching pin is left unchanged.
void inject_pinned_cert(json::Value& stream, std::string_view address, std::uint16_t port, const PinMap& pins) {
  if (!is_insecure_tls(stream)) return;
  // is_insecure_tls saw tlsSettings as an object holding allowInsecure.
  json::Value& tls = stream["tlsSettings"];
  // A pin already present in the configuration wins over the collected one.
  if (tls.contains("pinnedPeerCertSha256")) return;
  if (const auto it = pins.find(cert_pin_key(stream, address, port).key); it != pins.end())
    tls["pinnedPeerCertSha256"] = it->second;
}

std::string cert_sha256(std::span<const std::uint8_t> der) { return hex_sha256(der); }

// Enters the outer certificate sequence, then the to-be-signed part inside it, and steps over
// fields until the public key is next. Fields are found by position and their tags are not
// compared, apart from the version's.
std::optional<std::string> spki_sha256(std::span<const std::uint8_t> der) {
  const auto certificate = read_der_element(der);
  if (!certificate) return std::nullopt;
  const auto tbs = read_der_element(certificate->content);
  if (!tbs) return std::nullopt;
  std::span<const std::uint8_t> c = tbs->content;
  // The version is optional in X.509 and carries the tag A0 when present. It must be stepped over
  // here, or the five skips below would stop one field short, at the subject.
  if (!c.empty() && c.front() == 0xA0) {
    const auto version = read_der_element(c);
    if (!version) return std::nullopt;
    c = version->rest;
  }
  // serial number, signature algorithm, issuer, validity, subject
  for (int i = 0; i < 5; ++i) {
    const auto skipped = read_der_element(c);
    if (!skipped) return std::nullopt;
    c = skipped->rest;
  }
  const auto spki = read_der_element(c);
  if (!spki) return std::nullopt;
  // The hash covers the element with its tag and length bytes, not just the content.
  return hex_sha256(spki->element);
}

// The three spans returned point into the input, so it must outlive them; passing `rest` back in
// reads the next sibling, passing `content` the first child.
std::optional<DerElement> read_der_element(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const std::uint8_t b = bytes[1];
  std::uint64_t length = 0;
  std::size_t header = 2;
  if (b >= 0x80) {
    // In the long form the low bits give the number of length bytes. 30 82 01 0A has n = 2, a
    // length of 0x010A = 266 and a header of 4, so the element ends at 270. The byte 80, the
    // indefinite form, gives n = 0 and is refused.
    const std::size_t n = b - 0x80;
    if (n < 1 || n > 4 || bytes.size() < n + 2) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | bytes[2 + i];
    header = n + 2;
  } else {
    length = b;
  }
  // At most four length bytes, so header + length fits in 64 bits.
  const std::uint64_t end = header + length;
  // An element may end exactly at the end of the input, which leaves `rest` empty.
  if (end > bytes.size()) return std::nullopt;
  return DerElement{bytes.first(end), bytes.subspan(header, length), bytes.subspan(end)};
}

}  // namespace certpin
