/*
 * Turns free-form text into a host to check, and a rule's host into its registrable part, and
 * compares the results with tables. Each table row is fed to one function under test. Accepted
 * rows compare a whole SiteHost, name and address flag together, while refused rows expect an
 * empty optional. The rule-host function has no refusal and returns a string for each row, even
 * for text that is not a host.
 */
#include "core/checks/site_input.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using sitecheck::SiteHost;

TEST(SiteInput, AcceptedInputsGiveTheirHost) {
  struct Case {
    std::string_view name;
    std::string input;
    SiteHost expected;
  };
  // The second member of SiteHost is true just for the rows that hold an IP address. IPv6 comes
  // back without brackets, in lower case and with its zero groups folded, so 2001:DB8:0:0::1 gives
  // 2001:db8::1.
  const Case cases[] = {
      {"bare name", "example.com", {"example.com", false}},
      {"case, trailing dot, path and query", "Example.COM./path?q", {"example.com", false}},
      {"http with a port", "http://Example.com:8080/x", {"example.com", false}},
      {"white space around", " \texample.com\t ", {"example.com", false}},
      {"user information and port around an address", "http://u:p@10.0.0.1:80", {"10.0.0.1", true}},
      {"bracketed IPv6", "[::1]", {"::1", true}},
      {"IPv6 URL", "https://[::1]/", {"::1", true}},
      {"IPv6 in its standard form", "[2001:DB8:0:0::1]", {"2001:db8::1", true}},
      {"several trailing dots", "example.com..", {"example.com", false}},
      {"underscore and digits", "a_b.1x.example", {"a_b.1x.example", false}},
      // The URL parser gives the ASCII form of an international name.
      {"international name", "пример.рф", {"xn--e1afmkfd.xn--p1ai", false}},
      {"upper-case scheme", "HTTPS://example.com", {"example.com", false}},
      {"63-byte label", std::string(63, 'a') + ".com", {std::string(63, 'a') + ".com", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals makes an unexpected refusal a plain mismatch instead of a read from an
    // empty value.
    EXPECT_EQ(sitecheck::normalise_site_input(c.input), std::optional(c.expected));
  }
}

TEST(SiteInput, RefusedInputs) {
  struct Case {
    std::string_view name;
    std::string input;
  };
  // Some rows sit one step past a limit. A label may have 63 bytes but not 64, and
  // 63+1+63+1+63+1+58+4 makes a name of 254 bytes whose labels are each short enough, so only its
  // total length is at fault.
  const Case cases[] = {
      {"another scheme", "ftp://example.com"},
      {"scheme starting with a digit", "1http://example.com"},
      // The URL parser reads these as addresses; only a written dotted quad counts.
      {"shortened IPv4", "127.1"},
      {"single-number IPv4", "2130706433"},
      {"hexadecimal IPv4", "0x7f.0.0.1"},
      {"no dot", "localhost"},
      {"64-byte label", std::string(64, 'a') + ".com"},
      {"label starting with a hyphen", "-a.example.com"},
      {"label ending with a hyphen", "a-.example.com"},
      {"numeric last label", "example.123"},
      {"white space inside", "exa mple.com"},
      {"non-breaking space inside", "exa\u00a0mple.com"},
      {"2049 bytes", std::string(2045, 'a') + ".com"},
      {"empty", ""},
      {"blank", " \t "},
      {"empty host", "http://"},
      {"name of 254 bytes", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(58, 'd') + ".com"},
      {"empty label", "a..example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sitecheck::normalise_site_input(c.input), std::nullopt);
  }
}

TEST(QuickRuleHost, ReducesToTheRegistrablePart) {
  struct Case {
    std::string_view host;
    std::string_view expected;
  };
  const Case cases[] = {
      {"A.B.Example.COM.", "example.com"},
      {"www.bbc.co.uk", "bbc.co.uk"},
      {"a.b.msk.ru", "b.msk.ru"},
      {"x.ac.jp", "x.ac.jp"},
      // The zones count only under a two-letter country code.
      {"x.co.com", "co.com"},
      {"a.net.info", "net.info"},
      // Only the fixed zones keep three labels.
      {"a.b.ne.jp", "ne.jp"},
      {"example.com", "example.com"},
      {"localhost", "localhost"},
      {"2001:DB8::1", "2001:db8::1"},
      {"192.0.2.1.", "192.0.2.1"},
      // Passed through for the parser to refuse.
      {"https://x.com", "https://x.com"},
      {"x.com:8080", "x.com:8080"},
      {"", ""},
      {"...", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(sitecheck::reduce_rule_host(c.host), c.expected);
  }
}

}  // namespace
