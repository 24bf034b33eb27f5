/*
 * Runs web addresses through url::parse and checks either the text url::serialize gives back or
 * the error. One table holds inputs that must parse, with their exact normalised form and host
 * kind; the other holds inputs that must fail, with the exact ParseError. Both loops assert the
 * state of the result before reading its value or error, so the first row with the wrong state
 * ends that test and leaves the later rows unrun.
 */
#include <gtest/gtest.h>

#include "core/base/url.hpp"

namespace {

TEST(UrlWeb, SerialisesAsTheStandardDoes) {
  struct Case {
    std::string_view name, input, href;
    url::HostKind kind;
  };
  // The IPv4 rows rest on arithmetic. In 0xCB.0.29445 the last part fills the two remaining bytes:
  // 0xCB is 203 and 29445 is 115 * 256 + 5, giving 203.0.115.5. The single number 3405803781
  // splits the same way into 203, 0, 113 and 5.
  const Case cases[] = {
      {"host lower-cased, default port dropped", "HTTPS://Sub.Example.COM:443/a?b#c", "https://sub.example.com/a?b#c",
       url::HostKind::domain},
      {"other port kept", "https://h.example:8443", "https://h.example:8443/", url::HostKind::domain},
      {"http default port", "http://h.example:80/", "http://h.example/", url::HostKind::domain},
      {"idn to punycode", "https://пример.рф/путь", "https://xn--e1afmkfd.xn--p1ai/%D0%BF%D1%83%D1%82%D1%8C",
       url::HostKind::domain},
      {"percent-encoded host", "https://%65xample.com", "https://example.com/", url::HostKind::domain},
      {"full-width letters mapped", "https://ＥＸＡＭＰＬＥ.com", "https://example.com/", url::HostKind::domain},
      {"backslashes and extra slashes", "https:\\\\h.example\\a\\..\\b", "https://h.example/b", url::HostKind::domain},
      {"missing slashes", "https:h.example", "https://h.example/", url::HostKind::domain},
      {"extra slashes", "https:///h.example/p", "https://h.example/p", url::HostKind::domain},
      {"userinfo", "https://u:p@h.example/", "https://u:p@h.example/", url::HostKind::domain},
      {"ipv4 dotted", "https://203.0.113.5/", "https://203.0.113.5/", url::HostKind::ipv4},
      {"ipv4 hex and short forms", "https://0xCB.0.29445/", "https://203.0.115.5/", url::HostKind::ipv4},
      {"ipv4 one number", "https://3405803781", "https://203.0.113.5/", url::HostKind::ipv4},
      {"ipv6", "https://[2001:DB8::1]:443/", "https://[2001:db8::1]/", url::HostKind::ipv6},
      {"query quote encoded", "https://h.example/?a='b'", "https://h.example/?a=%27b%27", url::HostKind::domain},
      {"leading hyphen allowed", "https://-x.example/", "https://-x.example/", url::HostKind::domain},
      {"trailing dot kept", "https://h.example./", "https://h.example./", url::HostKind::domain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = url::parse(c.input);
    // The streamed message is evaluated only when the assertion fails, so u.error() is not touched
    // on a successful parse.
    ASSERT_TRUE(u.has_value()) << url::describe(u.error());
    EXPECT_EQ(url::serialize(*u), c.href);
    EXPECT_EQ(u->host_kind, c.kind);
  }
}

TEST(UrlWeb, Failures) {
  struct Case {
    std::string_view name, input;
    url::ParseError error;
  };
  // Limits are tested one step over: port 65536 and IPv4 part 256. In a.b.09 the last label is
  // numeric, so the host must be an IPv4 address and cannot fall back to a domain. %20 and %ff are
  // decoded before the host is judged, giving a space and a byte that is not UTF-8.
  const Case cases[] = {
      {"no host", "https://", url::ParseError::EmptyHost},
      {"slashes only", "https:///", url::ParseError::EmptyHost},
      {"userinfo without host", "https://u@/", url::ParseError::EmptyHost},
      {"port too big", "https://h.example:65536/", url::ParseError::InvalidPort},
      {"port not digits", "https://h.example:4a/", url::ParseError::InvalidPort},
      {"ipv4 part too big", "https://1.2.3.256/", url::ParseError::InvalidIpv4Address},
      {"ends in a number that is no ipv4", "https://a.b.09/", url::ParseError::InvalidIpv4Address},
      {"forbidden code point", "https://a%20b.example/", url::ParseError::InvalidDomainCharacter},
      {"bad punycode", "https://xn--a.example/", url::ParseError::IdnaError},
      {"invalid utf-8", "https://%ff.example/", url::ParseError::IdnaError},
      {"bad ipv6", "https://[1::2::3]/", url::ParseError::InvalidIpv6Address},
      {"file stays refused", "file:///etc/passwd", url::ParseError::SpecialScheme},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = url::parse(c.input);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error(), c.error);
  }
}

}  // namespace
