/*
 * Checks how certificates are pinned for servers whose TLS settings switch verification off.
 * Endpoints and server names are read from an outbound's JSON and joined into a key,
 * collect_pin_targets gathers such keys over a whole node, and inject_pinned_cert later looks the
 * same key up to write a stored digest into the stream settings. Both sides therefore have to
 * build the key in the same way. The digests come from SHA-256 over certificate bytes or over the
 * public key element, which a small DER reader finds by walking lengths.
 */
#include "core/engines/common/certpin.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

json::Value j(std::string_view text) { return json::Value::parse(text); }

using Bytes = std::vector<std::uint8_t>;

// The endpoint may stand under vnext, under servers or directly in settings. A bad port or address
// gives no endpoint at all, not a partial one.
TEST(Certpin, OutboundServerEndpoint) {
  using Result = std::optional<std::pair<std::string, std::uint16_t>>;
  struct Case {
    std::string_view name, outbound;
    Result expected;
  };
  // The port must be a JSON number that fits 16 bits: 70000 and -1 are refused and not wrapped,
  // and the text "443" is not converted. Input of the wrong JSON type must give an empty result
  // too.
  const Case cases[] = {
      {"vnext", R"({"settings":{"vnext":[{"address":"a.example","port":443}]}})", Result{{"a.example", 443}}},
      {"servers", R"({"settings":{"servers":[{"address":"a.example","port":443}]}})", Result{{"a.example", 443}}},
      {"flat", R"({"protocol":"hysteria","settings":{"address":"a.example","port":443}})", Result{{"a.example", 443}}},
      {"port too big", R"({"settings":{"address":"a","port":70000}})", std::nullopt},
      {"negative port", R"({"settings":{"address":"a","port":-1}})", std::nullopt},
      {"port as text", R"({"settings":{"address":"a","port":"443"}})", std::nullopt},
      // An empty vnext wins over a filled servers list.
      {"empty vnext", R"({"settings":{"vnext":[],"servers":[{"address":"a","port":1}]}})", std::nullopt},
      {"empty address", R"({"settings":{"address":"","port":1}})", std::nullopt},
      {"settings not object", R"({"settings":[1]})", std::nullopt},
      {"not an object", R"("x")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(certpin::outbound_server_endpoint(j(c.outbound)), c.expected);
  }
}

// Decides whether an outbound is pinned at all. A wrong true here would collect and inject pins
// for connections that are verified in another way.
TEST(Certpin, InsecureTls) {
  struct Case {
    std::string_view name, stream;
    bool expected;
  };
  // The security name is compared without regard to case, but allowInsecure has to be a real
  // boolean, so the string "true" does not count. With reality or xtls the flag is ignored even if
  // it is set.
  const Case cases[] = {
      {"upper-case TLS", R"({"security":"TLS","tlsSettings":{"allowInsecure":true}})", true},
      {"string true", R"({"security":"tls","tlsSettings":{"allowInsecure":"true"}})", false},
      {"reality", R"({"security":"reality","tlsSettings":{"allowInsecure":true}})", false},
      {"xtls", R"({"security":"xtls","tlsSettings":{"allowInsecure":true}})", false},
      {"verified", R"({"security":"tls","tlsSettings":{"allowInsecure":false}})", false},
      {"no tls settings", R"({"security":"tls"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(certpin::is_insecure_tls(j(c.stream)), c.expected);
  }
}

TEST(Certpin, PinKey) {
  // The key has the form name@address:port, and the target keeps the parts beside it. The address
  // belongs to the key, so one name on two servers gets two pins.
  const auto named = certpin::cert_pin_key(j(R"({"tlsSettings":{"serverName":"b.example"}})"), "203.0.113.5", 8443);
  EXPECT_EQ(named, (certpin::PinTarget{"b.example@203.0.113.5:8443", "203.0.113.5", "b.example", 8443}));
  // An empty server name falls back to the address, which then appears twice.
  EXPECT_EQ(certpin::cert_pin_key(j(R"({"tlsSettings":{"serverName":""}})"), "203.0.113.5", 443).key,
            "203.0.113.5@203.0.113.5:443");
}

TEST(Certpin, Injection) {
  // As long as a SHA-256 digest in hex: 64 digits.
  const std::string digest(64, 'd');
  // The key must equal what cert_pin_key builds from a stream's server name and the address and
  // port passed below. The "c.example" row differs in the name alone and so finds no pin.
  const certpin::PinMap pins{{"b.example@203.0.113.5:8443", digest}};
  struct Case {
    std::string_view name, stream, expected;
  };
  // Unless an insecure stream has a cached pin and no pin field of its own, it must come out
  // unchanged. Verified TLS stays untouched although its key is in the map.
  const Case cases[] = {
      {"pinned", R"({"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"b.example"}})",
       R"({"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"b.example","pinnedPeerCertSha256":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"}})"},
      // An existing pin, even an empty one, is the user's or the provider's choice.
      {"existing pin",
       R"({"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"b.example","pinnedPeerCertSha256":""}})",
       R"({"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"b.example","pinnedPeerCertSha256":""}})"},
      {"no cached pin", R"({"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"c.example"}})",
       R"({"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"c.example"}})"},
      {"verified tls", R"({"security":"tls","tlsSettings":{"serverName":"b.example"}})",
       R"({"security":"tls","tlsSettings":{"serverName":"b.example"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each row, because the injection changes the value in place.
    json::Value stream = j(c.stream);
    certpin::inject_pinned_cert(stream, "203.0.113.5", 8443, pins);
    // Compares parsed values, so spacing in the expected text does not matter.
    EXPECT_EQ(stream, j(c.expected));
  }
}

TEST(Certpin, CertDigestOfEmptyInput) {
  // Fixes the output format: 64 lower-case hex digits without separators. Empty input is hashed
  // like other input and not refused.
  EXPECT_EQ(certpin::cert_sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Encodes one DER element as tag, length and content. Below 0x80 the length is a single byte; from
// there on it is 0x82 and two bytes, high byte first. A content of 150 bytes gives the length
// bytes 82 00 96. Content must stay below 65536 bytes, since higher length bits are dropped.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Joins the parts in order. An empty part adds nothing, which is how certificate() leaves out the
// version element.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A certificate shape: the walk checks no tags, only the element layout.
Bytes certificate(bool with_version, const Bytes& spki) {
  // Follows the X.509 order: optional version, serial number, algorithm, issuer, validity,
  // subject, public key, extensions. The key is thus the sixth element without a version and the
  // seventh with one. The 200-byte element forces a long length, so the walk cannot get by with
  // one-byte lengths.
  Bytes tbs = cat({with_version ? tlv(0xA0, tlv(0x02, {2})) : Bytes{}, tlv(0x02, {1}), tlv(0x30, {}), tlv(0x30, {}),
                   tlv(0x30, Bytes(200, 7)), tlv(0x30, {}), spki, tlv(0xA3, {})});
  // The signed part comes first in the outer sequence, followed by the signature algorithm and the
  // signature bits.
  return tlv(0x30, cat({tlv(0x30, tbs), tlv(0x30, {}), tlv(0x03, {0})}));
}

TEST(Certpin, SpkiDigest) {
  // Long enough to need the long length form, so its header is 4 bytes and the whole element 154.
  const Bytes spki = tlv(0x30, Bytes(150, 9));
  // The digest covers the complete element with its tag and length. Hashing the 150 content bytes
  // alone would give another value.
  const std::string expected = certpin::cert_sha256(spki);
  EXPECT_EQ(certpin::spki_sha256(certificate(true, spki)), expected);
  // Must find the same key although it sits one position earlier when the version is absent.
  EXPECT_EQ(certpin::spki_sha256(certificate(false, spki)), expected);

  Bytes truncated = certificate(true, spki);
  // Seven bytes follow the key element, so cutting ten also takes three from the key itself. The
  // outer length now points past the end, and no digest may be made from what is left.
  truncated.resize(truncated.size() - 10);
  EXPECT_EQ(certpin::spki_sha256(truncated), std::nullopt);
}

TEST(Certpin, DerElement) {
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::optional<std::size_t> element_size;
  };
  // The expected size includes the header: 2 + 2 = 4 in the short form, and 3 + 0x80 = 0x83 in the
  // long one. Refused are the indefinite length 0x80, more than four length bytes, and a length
  // that exceeds the bytes present, even one as large as 0xFFFFFFFF.
  const Case cases[] = {
      {"short form", {0x04, 0x02, 1, 2, 3}, 4},
      {"long form", cat({{0x04, 0x81, 0x80}, Bytes(0x80, 0)}), 0x83},
      {"indefinite length", {0x30, 0x80, 0, 0}, std::nullopt},
      {"five length bytes", {0x30, 0x85, 0, 0, 0, 0, 1, 0}, std::nullopt},
      {"length past the end", {0x04, 0x05, 1}, std::nullopt},
      {"huge length", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
      {"one byte", {0x04}, std::nullopt},
      {"missing length bytes", {0x04, 0x82, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = certpin::read_der_element(c.bytes);
    ASSERT_EQ(e.has_value(), c.element_size.has_value());
    // A row that expects a refusal ends here, after the assertion has confirmed it, so that
    // neither optional is dereferenced while empty.
    if (!e) continue;
    EXPECT_EQ(e->element.size(), *c.element_size);
    // Element and rest together must cover the input: in the short form 5 - 4 leaves one byte for
    // the next read.
    EXPECT_EQ(e->rest.size(), c.bytes.size() - *c.element_size);
  }
}

}  // namespace

namespace {

// Reduces targets to their keys but keeps order and duplicates, so a comparison also shows a
// target that was added twice.
std::vector<std::string> keys_of(const std::vector<certpin::PinTarget>& targets) {
  std::vector<std::string> keys;
  for (const auto& t : targets) keys.push_back(t.key);
  return keys;
}

// One outbound can give no target, one, or two, because an xhttp download side may lead to a
// different server than the main connection.
TEST(Certpin, OutboundPinTargets) {
  struct Case {
    std::string_view name;
    std::string outbound;
    std::vector<std::string> keys;
  };
  // A JSON member without outer braces, so each row can splice its own streamSettings in behind
  // it.
  const std::string server = R"("settings":{"vnext":[{"address":"203.0.113.5","port":443}]})";
  const Case cases[] = {
      {"upper-case TLS, insecure",
       R"({)" + server + R"(,"streamSettings":{"security":"TLS","tlsSettings":{"allowInsecure":true,"serverName":"s.example"}}})",
       {"s.example@203.0.113.5:443"}},
      {"no server name: the address",
       R"({)" + server + R"(,"streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true}}})",
       {"203.0.113.5@203.0.113.5:443"}},
      {"empty server name: the address",
       R"({)" + server + R"(,"streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":""}}})",
       {"203.0.113.5@203.0.113.5:443"}},
      {"validated TLS",
       R"({)" + server + R"(,"streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":false}}})", {}},
      {"reality", R"({)" + server + R"(,"streamSettings":{"security":"reality","tlsSettings":{"allowInsecure":true}}})",
       {}},
      {"no endpoint", R"({"streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true}}})", {}},
      // The download side has its own address, port and server name: a second target.
      {"xhttp download under extra",
       R"({)" + server + R"(,"streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"s.example"},
          "xhttpSettings":{"extra":{"downloadSettings":{"address":"198.51.100.7","port":8443,"security":"tls",
          "tlsSettings":{"allowInsecure":true,"serverName":"d.example"}}}}}})",
       {"s.example@203.0.113.5:443", "d.example@198.51.100.7:8443"}},
      // Only the download side is insecure; its address falls back to the main one.
      {"download only, port out of range",
       R"({)" + server + R"(,"streamSettings":{"security":"none",
          "xhttpSettings":{"downloadSettings":{"port":70000,"security":"tls","tlsSettings":{"allowInsecure":true}}}}})",
       {"203.0.113.5@203.0.113.5:443"}},
      // Both pointers name the same endpoint: one target.
      {"both download pointers alike",
       R"({)" + server + R"(,"streamSettings":{"xhttpSettings":{
          "downloadSettings":{"security":"tls","tlsSettings":{"allowInsecure":true}},
          "extra":{"downloadSettings":{"security":"tls","tlsSettings":{"allowInsecure":true}}}}}})",
       {"203.0.113.5@203.0.113.5:443"}},
      {"download with validated TLS",
       R"({)" + server + R"(,"streamSettings":{"xhttpSettings":{"downloadSettings":{"address":"d","security":"tls"}}}})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function appends to this list, so a new one is needed for each row.
    std::vector<certpin::PinTarget> targets;
    certpin::add_outbound_pin_targets(j(c.outbound), targets);
    EXPECT_EQ(keys_of(targets), c.keys);
  }
}

// Six outbounds give four targets: the second balancer member repeats the first, and the third
// repeats the node's main outbound. The first occurrence keeps its place.
TEST(Certpin, NodePinTargetsInOrderOncePerKey) {
  // Makes an outbound with insecure TLS on port 443, so each one qualifies and the differences lie
  // in address and name alone.
  auto outbound = [](std::string_view address, std::string_view name) {
    return j(std::string(R"({"settings":{"servers":[{"address":")") + std::string(address) +
             R"(","port":443}]},"streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":")" +
             std::string(name) + R"("}}})");
  };
  Node node;
  node.outbound = outbound("192.0.2.1", "main.example");
  node.extraOutbounds = {outbound("192.0.2.2", "extra.example")};
  Balancer balancer;
  // Two members with the same name, address and port: one target.
  balancer.outbounds = {outbound("192.0.2.3", "b.example"), outbound("192.0.2.3", "b.example"),
                        outbound("192.0.2.1", "main.example")};
  // Copies the balancer, so its members have to be filled in before this line.
  node.balancer = balancer;
  auto panel = std::make_shared<PanelConfig>();
  panel->outbounds = {outbound("192.0.2.4", "panel.example")};
  node.panel = panel;
  // The order is main outbound, extra outbounds, balancer members, then the panel's outbounds.
  EXPECT_EQ(keys_of(certpin::collect_pin_targets(node)),
            (std::vector<std::string>{"main.example@192.0.2.1:443", "extra.example@192.0.2.2:443",
                                      "b.example@192.0.2.3:443", "panel.example@192.0.2.4:443"}));
  const auto targets = certpin::collect_pin_targets(node);
  // Index 2 is the first balancer member. Its separate fields must agree with the key, since
  // address, name and port are also stored on their own.
  EXPECT_EQ(targets[2].address, "192.0.2.3");
  EXPECT_EQ(targets[2].serverName, "b.example");
  EXPECT_EQ(targets[2].port, 443);
}

}  // namespace
