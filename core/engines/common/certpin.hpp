#pragma once
// Certificate pins shared by the configuration builders and engine control: the pin key of an
// outbound, pin injection into an outbound's TLS settings from the pins a build is given, and the
// digests of a certificate and of its public key.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/model/node.hpp"
#include "core/model/options.hpp"

namespace certpin {

struct PinTarget {
  std::string key;  // serverName "@" address ":" port
  std::string address;
  std::string serverName;
  std::uint16_t port = 0;
  bool operator==(const PinTarget&) const = default;
};

// Server of settings.vnext[0], settings.servers[0] or settings itself; absent without a
// non-empty address and a port below 65536.
std::optional<std::pair<std::string, std::uint16_t>> outbound_server_endpoint(const json::Value& outbound);
// security "tls" (any case) with tlsSettings.allowInsecure exactly true.
bool is_insecure_tls(const json::Value& stream);
// The server name is tlsSettings.serverName when non-empty, else the address.
PinTarget cert_pin_key(const json::Value& stream, std::string_view address, std::uint16_t port);

// The insecure TLS endpoints of one outbound appended to `targets`: the main server, then the
// xhttp download servers ("/xhttpSettings/downloadSettings", then the one under "extra"), each
// skipped when its pin key is already listed.
void add_outbound_pin_targets(const json::Value& outbound, std::vector<PinTarget>& targets);
// The targets of the node's outbound, extra outbounds, balancer and panel outbounds, in this
// order, one per pin key.
std::vector<PinTarget> collect_pin_targets(const Node& node);

// Pin key to certificate digest (64 lower-case hex digits).
using PinMap = options::PinMap;
// Sets tlsSettings.pinnedPeerCertSha256 from `pins` for an insecure TLS stream that has none.
void inject_pinned_cert(json::Value& stream, std::string_view address, std::uint16_t port, const PinMap& pins);

// SHA-256 of the certificate bytes.
std::string cert_sha256(std::span<const std::uint8_t> der);
// SHA-256 of the subjectPublicKeyInfo element; absent when the DER walk fails.
std::optional<std::string> spki_sha256(std::span<const std::uint8_t> der);

struct DerElement {
  std::span<const std::uint8_t> element;  // header and content
  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> rest;
};
// One definite-length element with a one-byte tag and at most four length bytes; absent otherwise.
std::optional<DerElement> read_der_element(std::span<const std::uint8_t> bytes);

}  // namespace certpin
