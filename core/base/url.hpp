#pragma once
// URL parsing by the WHATWG URL Standard (the basic parser, no base URL): the non-special
// schemes share links use, and the web schemes http, https, ws, wss and ftp (hosts lower-cased
// and converted to ASCII by UTS #46, IPv4 forms, default ports dropped). "file" URLs are
// refused with ParseError::SpecialScheme.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace url {

enum class ParseError {
  EmptyHost,
  InvalidPort,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  SpecialScheme,
  IdnaError,
  InvalidIpv4Address,
};

enum class HostKind { opaque, domain, ipv4, ipv6 };

// The English description of an error ("invalid port number", "empty host", ...).
std::string_view describe(ParseError e);

// Components as the standard serialises them: percent-encoded, scheme in lower case.
struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // opaque host, or an IPv6 address in brackets; may be ""
  HostKind host_kind = HostKind::opaque;  // domain or IPv4 only for the web schemes
  std::optional<std::uint16_t> port;
  std::string path;  // "/a/b" for a hierarchical path; the text itself for an opaque path
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
};

bool is_special(std::string_view scheme);

// Fails with the first error that makes the standard's parser return failure.
std::expected<Url, ParseError> parse(std::string_view input);

// The URL's serialisation (href).
std::string serialize(const Url& u);

// The standard's IPv6 parser and serialiser (text without brackets); absent when invalid.
std::optional<std::string> normalize_ipv6(std::string_view text);

}  // namespace url
