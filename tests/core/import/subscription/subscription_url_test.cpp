/*
 * Checks the rules for accepting a subscription URL and for reading, comparing or replacing its
 * host. One function takes the allowed hosts as an argument and is tested against a small fixed
 * list, while two others consult the built-in list. The rest work on text alone: they take the
 * host out of a URL, reduce it to its registrable domain, check a URL or host value, or put
 * another host in. Tables pair an input with its expected result, and the row is traced on
 * failure.
 */
#include <gtest/gtest.h>

#include <array>

#include "core/import/builtin_hosts.hpp"
#include "core/import/subscription/subscription_url.hpp"

namespace {

using namespace std::string_view_literals;

constexpr std::array kHosts = {"sub.example.com"sv, "alt.example.net"sv};

// The answer is the matched host in lower case, or nothing. A URL passes with https, no user info,
// port 443 or none, and a host equal to a whole list entry: sub.example.com.evil.example merely
// begins with one and is refused. Outer spaces are ignored.
TEST(SubscriptionUrl, AllowList) {
  struct Case {
    std::string_view name, input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"listed host", "https://sub.example.com/s/abc", "sub.example.com"},
      {"host in any case", "  HTTPS://SUB.Example.COM/s?x=1 ", "sub.example.com"},
      {"explicit 443 is the default", "https://sub.example.com:443/s", "sub.example.com"},
      {"second entry", "https://alt.example.net", "alt.example.net"},
      {"http", "http://sub.example.com/s", std::nullopt},
      {"user info", "https://u@sub.example.com/s", std::nullopt},
      {"password only", "https://:p@sub.example.com/s", std::nullopt},
      {"other port", "https://sub.example.com:8443/s", std::nullopt},
      {"ipv4 host", "https://203.0.113.5/s", std::nullopt},
      {"ipv6 host", "https://[2001:db8::1]/s", std::nullopt},
      {"unlisted host", "https://evil.example.com/s", std::nullopt},
      {"listed host as a suffix", "https://sub.example.com.evil.example/s", std::nullopt},
      {"not a URL", "sub.example.com", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subscription::check_subscription_url(c.input, kHosts), c.expected);
  }
}

TEST(SubscriptionUrl, BuiltInList) {
  // Taken from the list itself, so the test holds when the entries change, as long as there is at
  // least one.
  const std::string host(builtin_hosts::SUBSCRIPTION_HOSTS[0]);
  EXPECT_TRUE(subscription::subscription_host_allowed("https://" + host + "/sub/x"));
  EXPECT_FALSE(subscription::subscription_host_allowed("https://sub.example.com/sub/x"));
  EXPECT_TRUE(subscription::subscription_bare_host_allowed(host));
  // refused before any URL is formed
  for (std::string_view suffix : {"/x"sv, "\\x"sv, "@x"sv, "?x"sv, "#x"sv}) {
    SCOPED_TRACE(suffix);
    EXPECT_FALSE(subscription::subscription_bare_host_allowed(host + std::string(suffix)));
  }
  // Even a port is refused here, while check_subscription_url accepts an explicit 443.
  EXPECT_FALSE(subscription::subscription_bare_host_allowed(host + ":8443"));
}

// url_host gives the authority in lower case, without user info but with its port.
// host_without_port also drops a last colon that has digits or nothing after it. Bare IPv6 needs
// its own treatment, because the final 1 of 2001:db8:0:1 looks just like a port.
TEST(SubscriptionUrl, Hosts) {
  struct Case {
    std::string_view name, input;
    std::optional<std::string> host, without_port;
  };
  const Case cases[] = {
      {"user info, port, path and query", "https://u:p@Sub.EXAMPLE.com:8080/a?b=c", "sub.example.com:8080",
       "sub.example.com"},
      {"no port", "https://h.example/x", "h.example", "h.example"},
      {"fragment ends the authority", "https://h.example#x", "h.example", "h.example"},
      {"empty port", "https://h.example:/", "h.example:", "h.example"},
      {"bracketed ipv6 with port", "https://[2001:db8::1]:8443/", "[2001:db8::1]:8443", "[2001:db8::1]"},
      {"bracketed ipv6 alone", "https://[2001:db8::1]/", "[2001:db8::1]", "[2001:db8::1]"},
      // a bare IPv6 text keeps all its groups
      {"bare ipv6", "https://2001:db8:0:1/", "2001:db8:0:1", "2001:db8:0:1"},
      {"bare ipv6 ending in ::", "https://2001:db8::/", "2001:db8::", "2001:db8::"},
      {"colon first", "https://:443/", ":443", ""},
      {"non-digit port", "https://h.example:x/", "h.example:x", "h.example:x"},
      {"no scheme separator", "h.example:443", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subscription::url_host(c.input), c.host);
    EXPECT_EQ(subscription::host_without_port(c.input), c.without_port);
  }
}

// Keeps the last two labels, or three when a two-letter last label follows a shared second level
// such as co or net: a.b.example.co.uk. gives example.co.uk, but a.example.ru gives example.ru.
// Upper case and a trailing dot go, while IP literals, single labels and a lone co.uk come back as
// they are.
TEST(SubscriptionUrl, RegistrableDomain) {
  struct Case {
    std::string_view input, expected;
  };
  const Case cases[] = {
      {"a.b.example.co.uk.", "example.co.uk"},
      {"www.Example.COM", "example.com"},
      {"a.b.example.net.ru", "example.net.ru"},
      {"a.example.ru", "example.ru"},
      {"a.b.co.example", "co.example"},  // the last label is not two letters
      {"203.0.113.5", "203.0.113.5"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"localhost", "localhost"},
      {"co.uk", "co.uk"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(subscription::registrable_domain(c.input), c.expected);
  }
}

TEST(SubscriptionUrl, HeaderValueChecks) {
  EXPECT_TRUE(subscription::has_https_prefix("HTTPS://x"));
  EXPECT_TRUE(subscription::has_https_prefix("https://"));
  EXPECT_FALSE(subscription::has_https_prefix("http://x"));

  struct Case {
    std::string_view name;
    // Owned text, because the length rows are built at run time. The prefix is 8 bytes, so 504
    // more make 512, which is accepted, and 505 make 513, which is not.
    std::string input;
    bool expected;
  };
  const Case cases[] = {
      {"ordinary", "https://h.example/p?q=1", true},
      {"upper-case scheme", "HTTPS://h", true},
      {"bare prefix", "https://", false},
      {"space inside", "https://h.example/a b", false},
      {"tab inside", "https://h.example/\tb", false},
      {"no-break space", "https://h.example/\u00a0", false},
      {"C1 control", "https://h.example/\u0085", false},
      {"DEL", "https://h.example/\x7f", false},
      {"512 bytes", "https://" + std::string(504, 'a'), true},
      {"513 bytes", "https://" + std::string(505, 'a'), false},
      {"http", "http://h.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subscription::is_clean_https_url(c.input), c.expected);
  }
}

// The result is a plain yes or no for a host with an optional port. The host needs a dot and no
// empty label, and an underscore or an outer space fails it. A port of +0 passes, while an empty
// one, 70000 and -1 do not.
TEST(SubscriptionUrl, SplitHostPort) {
  struct Case {
    std::string_view input;
    bool expected;
  };
  const Case cases[] = {
      {"m.example.com", true},        {"m.example.com:8443", true}, {"m-1.example.com:+0", true},
      {"localhost", false},           {"a..example.com", false},    {"m.example.com:", false},
      {"m.example.com:70000", false}, {"m.example.com:-1", false},  {".example.com", false},
      {"m.example.com.", false},      {"m_x.example.com", false},   {" m.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(subscription::split_host_port(c.input), c.expected);
  }
}

// Scheme, path, query and fragment survive. User info and the old port go with the old host, so a
// port is present only if the new host brings one. A missing path is not filled in, and text
// without a scheme gives no result.
TEST(SubscriptionUrl, ReplaceHost) {
  EXPECT_EQ(subscription::replace_url_host("https://u:p@old.example:8443/s/x?y=1#f", "m.example.com"),
            "https://m.example.com/s/x?y=1#f");
  EXPECT_EQ(subscription::replace_url_host("https://old.example?y", "m.example.com:444"),
            "https://m.example.com:444?y");
  EXPECT_EQ(subscription::replace_url_host("https://old.example", "m.example.com"), "https://m.example.com");
  EXPECT_EQ(subscription::replace_url_host("old.example/s", "m.example.com"), std::nullopt);
}

}  // namespace
