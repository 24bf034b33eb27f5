#include "core/engines/common/certpin.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

json::Value j(std::string_view text) { return json::Value::parse(text); }

using Bytes = std::vector<std::uint8_t>;

TEST(Certpin, OutboundServerEndpoint) {
  using Result = std::optional<std::pair<std::string, std::uint16_t>>;
  struct Case {
    std::string_view name, outbound;
    Result expected;
  };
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

TEST(Certpin, InsecureTls) {
  struct Case {
    std::string_view name, stream;
    bool expected;
  };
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
  const auto named = certpin::cert_pin_key(j(R"({"tlsSettings":{"serverName":"b.example"}})"), "203.0.113.5", 8443);
  EXPECT_EQ(named, (certpin::PinTarget{"b.example@203.0.113.5:8443", "203.0.113.5", "b.example", 8443}));
  // An empty server name falls back to the address, which then appears twice.
  EXPECT_EQ(certpin::cert_pin_key(j(R"({"tlsSettings":{"serverName":""}})"), "203.0.113.5", 443).key,
            "203.0.113.5@203.0.113.5:443");
}

TEST(Certpin, Injection) {
  const std::string digest(64, 'd');
  const certpin::PinMap pins{{"b.example@203.0.113.5:8443", digest}};
  struct Case {
    std::string_view name, stream, expected;
  };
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
    json::Value stream = j(c.stream);
    certpin::inject_pinned_cert(stream, "203.0.113.5", 8443, pins);
    EXPECT_EQ(stream, j(c.expected));
  }
}

TEST(Certpin, CertDigestOfEmptyInput) {
  EXPECT_EQ(certpin::cert_sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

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

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A certificate shape: the walk checks no tags, only the element layout.
Bytes certificate(bool with_version, const Bytes& spki) {
  Bytes tbs = cat({with_version ? tlv(0xA0, tlv(0x02, {2})) : Bytes{}, tlv(0x02, {1}), tlv(0x30, {}), tlv(0x30, {}),
                   tlv(0x30, Bytes(200, 7)), tlv(0x30, {}), spki, tlv(0xA3, {})});
  return tlv(0x30, cat({tlv(0x30, tbs), tlv(0x30, {}), tlv(0x03, {0})}));
}

TEST(Certpin, SpkiDigest) {
  const Bytes spki = tlv(0x30, Bytes(150, 9));
  const std::string expected = certpin::cert_sha256(spki);
  EXPECT_EQ(certpin::spki_sha256(certificate(true, spki)), expected);
  EXPECT_EQ(certpin::spki_sha256(certificate(false, spki)), expected);

  Bytes truncated = certificate(true, spki);
  truncated.resize(truncated.size() - 10);
  EXPECT_EQ(certpin::spki_sha256(truncated), std::nullopt);
}

TEST(Certpin, DerElement) {
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::optional<std::size_t> element_size;
  };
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
    if (!e) continue;
    EXPECT_EQ(e->element.size(), *c.element_size);
    EXPECT_EQ(e->rest.size(), c.bytes.size() - *c.element_size);
  }
}

}  // namespace
